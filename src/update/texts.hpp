#pragma once
// The texts of the update flow: the two message boxes and the window titles of a download.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace qel::update {

// The configuration's product name, or "QEL" without one.
std::string product_word(const fw::App& app);

std::string box_title(std::string_view product);
std::string ask_text(std::string_view product, std::string_view offered, std::string_view running);
std::string failure_text(std::string_view product, std::string_view error);
std::string percent_title(std::string_view product, std::uint64_t percent);
std::string megabytes_title(std::string_view product, std::uint64_t mebibytes);
std::string installing_title(std::string_view product);

// The number a download's title shows: whole percent of the announced size (at most 100), or whole mebibytes
// received when no size (or 0) was announced.
struct TitleNumber {
  bool percent = false;
  std::uint64_t value = 0;
};
TitleNumber title_number(std::uint64_t received, std::uint64_t announced);

}  // namespace qel::update
