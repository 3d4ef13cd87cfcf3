// The page and what it loads, compiled into the program: nemlo-view serves
// them itself and nothing is fetched from anywhere else.
#pragma once

#include <string_view>

namespace nemlo::view {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its Content-Type
    std::string_view body;
};

// The asset served at `path`, or nullptr.
const Asset* find_asset(std::string_view path);

}  // namespace nemlo::view
