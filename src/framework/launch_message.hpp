#pragma once
// A launch as it travels on the session bus: "(aayays)" = arguments and working folder as the bytes the shell gave
// (file names need not be UTF-8), then the startup id as text. Both sides of the single-instance guard use these,
// so what one writes the other reads.
#include <optional>

#include "framework/single_instance.hpp"

typedef struct _GVariant GVariant;

namespace qel::fw {

// The type of a launch on the bus.
inline constexpr const char* launch_message_type = "(aayays)";

// A floating "(aayays)" value of the launch.
GVariant* encode_launch(const Launch& launch);

// The launch a later instance sent, or none when the value is not "(aayays)" or lies outside the bounds the
// running instance takes. The size is judged before any byte is copied out.
std::optional<Launch> decode_launch(GVariant* params);

}  // namespace qel::fw
