#pragma once
// A launch as it travels on the session bus: "(aayays)" = arguments and working folder as the bytes the shell gave
// (file names need not be UTF-8), then the startup id as text. A launch too large for one message first sends its
// leading arguments in parts, "(aay)" each, in order; the message with the folder ends it. Both sides of the
// single-instance guard use these, so what one writes the other reads.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/single_instance.hpp"

typedef struct _GVariant GVariant;

namespace qel::fw {

// The type of a launch on the bus, and of a part of its arguments before it.
inline constexpr const char* launch_message_type = "(aayays)";
inline constexpr const char* launch_part_type = "(aay)";

// A floating "(aayays)" value of the launch.
GVariant* encode_launch(const Launch& launch);

// The launch a later instance sent, or none when the value is not "(aayays)" or lies outside the bounds the
// running instance takes. The size is judged before any byte is copied out.
std::optional<Launch> decode_launch(GVariant* params);

// A floating "(aay)" value of these arguments.
GVariant* encode_launch_part(std::span<const std::string> args);

// The arguments of a part, or none when the value is not "(aay)" or holds more than one message may.
std::optional<std::vector<std::string>> decode_launch_part(GVariant* params);

// How a launch's arguments are cut into messages: the ends of the parts sent ahead, in order (each part starts where
// the one before ended); the last message holds the arguments from the last end on, with the folder and startup id.
// None when one argument cannot travel in any message.
std::optional<std::vector<std::size_t>> launch_part_ends(const Launch& launch);

}  // namespace qel::fw
