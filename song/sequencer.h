#pragma once
// Delivers the Score's events to the engine before each render block.

#include <cstdint>

namespace corvanelle {

// Resets the track cursors; called before the first block.
void ResetTrackCursors();
// Delivers every event due at or before frame `now` (the first frame of the
// block about to be rendered), walking all tracks in stream order.
void DeliverDueEvents(uint32_t now);

}  // namespace corvanelle
