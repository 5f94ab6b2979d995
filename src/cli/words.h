#pragma once
// The words of a command line, read where they lie: the program's own argv, or strings a caller
// already holds. Matching reads them in place, so nothing is copied before a command is known.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli {

class Words {
  public:
    Words() = default;
    static Words of_argv(int argc, const char* const* argv) {
        Words w;
        w.argv_ = argv;
        w.size_ = argc > 0 ? static_cast<std::size_t>(argc) : 0;
        return w;
    }
    static Words of_strings(const std::vector<std::string>& strings) {
        Words w;
        w.strings_ = strings.data();
        w.size_ = strings.size();
        return w;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view operator[](std::size_t i) const {
        return argv_ != nullptr ? std::string_view(argv_[i]) : std::string_view(strings_[i]);
    }
    // The words from `first` on (none when `first` is past the end).
    Words from(std::size_t first) const {
        Words w = *this;
        const std::size_t skip = first < size_ ? first : size_;
        if (argv_ != nullptr) w.argv_ += skip;
        if (strings_ != nullptr) w.strings_ += skip;
        w.size_ -= skip;
        return w;
    }
    std::vector<std::string> to_strings() const {
        std::vector<std::string> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) out.emplace_back((*this)[i]);
        return out;
    }

  private:
    const char* const* argv_ = nullptr;
    const std::string* strings_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zarn::cli
