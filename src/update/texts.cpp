/*
 * Builds the update flow's user-facing texts with fmt: message-box titles and bodies, and the
 * window titles shown during a download. title_number chooses whether a download title shows a
 * percent or a mebibyte count.
 */
#include "update/texts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::update {

// Falls back to "QEL" when the configuration gives no product name.
std::string product_word(const fw::App& app) { return app.config().product_name.value_or("QEL"); }

std::string box_title(std::string_view product) { return fmt::format("{} update", product); }

std::string ask_text(std::string_view product, std::string_view offered, std::string_view running) {
  return fmt::format(
      "{} {} is ready. You have {}.\n\nThe update downloads now and its progress shows in the window title and the "
      "bottom bar. Then {} closes, updates and opens again by itself.\n\nSave your work before you start.",
      product, offered, running, product);
}

std::string failure_text(std::string_view product, std::string_view error) {
  return fmt::format(
      "The update did not finish. {} keeps working as it is. Try again from the update icon in the bottom "
      "bar.\n\n{}",
      product, error);
}

std::string percent_title(std::string_view product, std::uint64_t percent) {
  return fmt::format("{} \u00b7 Updating\u2026 {} %", product, percent);
}

std::string megabytes_title(std::string_view product, std::uint64_t mebibytes) {
  return fmt::format("{} \u00b7 Updating\u2026 {} MB", product, mebibytes);
}

std::string installing_title(std::string_view product) {
  return fmt::format("{} \u00b7 Installing the update\u2026", product);
}

TitleNumber title_number(std::uint64_t received, std::uint64_t announced) {
  // With no announced size, shows whole mebibytes by shifting right by 20, rounding down:
  // 5,000,000 bytes gives 4.
  if (announced == 0) return {false, received >> 20};
  // In 128 bits, so that no received count can overflow the product.
  auto percent = static_cast<unsigned __int128>(received) * 100 / announced;
  // Rounds down and caps at 100, because more may arrive than was announced: 512 of 1024 gives 50,
  // and 150 of 100 gives 100.
  return {true, static_cast<std::uint64_t>(std::min<unsigned __int128>(percent, 100))};
}

}  // namespace qel::update
