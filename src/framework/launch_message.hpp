#pragma once
// A launch as it travels on the session bus: "(asss)" = arguments, working folder, startup id. Both sides of the
// single-instance guard use these, so what one writes the other reads.
#include <optional>

#include "framework/single_instance.hpp"

typedef struct _GVariant GVariant;

namespace qel::fw {

// A floating "(asss)" value of the launch.
GVariant* encode_launch(const Launch& launch);

// The launch a later instance sent, or none when the value is not "(asss)" or lies outside the bounds the
// running instance takes. The size is judged before any text is copied out.
std::optional<Launch> decode_launch(GVariant* params);

}  // namespace qel::fw
