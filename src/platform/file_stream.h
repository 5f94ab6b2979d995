#pragma once
// Reading a file piece by piece while another program may still append to it, rename it or
// remove it (a Claude Code transcript): the file is never read whole into memory, and on
// Windows it is opened sharing read, write and delete access, so the writer is never blocked.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "util/result.h"

namespace zarn::platform {

class SharedFileReader {
  public:
    // NotFound when the file, a folder on its way, its drive or its network location does not
    // exist; Io for anything else, a FIFO or device in the file's place among them (refused
    // without waiting on it).
    static Result<SharedFileReader> open(const std::filesystem::path& p);

    SharedFileReader(SharedFileReader&&) noexcept;
    SharedFileReader& operator=(SharedFileReader&&) noexcept;
    ~SharedFileReader();

    // Up to `size` bytes into `buf`; 0 at the current end of the file.
    Result<std::size_t> read(char* buf, std::size_t size);

  private:
    struct Handle;
    explicit SharedFileReader(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> h_;
};

}  // namespace zarn::platform
