#pragma once
// Our side of the outside program vesk.exe, expected in the home's bin folder: finding it, and
// the frame a message is handed to it in.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

class Vesk {
  public:
    // <home>/bin/vesk.exe (the bin folder is created on the way); a NotFound error when nothing
    // is there. Only existence is checked.
    static Result<Vesk> create();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit Vesk(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace zarn
