/* The floor for start-up figures: a static program that does nothing at all. */
int main(void) {
    return 0;
}
