#pragma once

#include <cstddef>
#include <vector>

#include "media/client/Presentation.h"
#include "media/Transport.h"

namespace quarn::media {

// What the segment intake is going to ask for next, for the transport to
// start ahead of time: every selected group's next segments, beginning with
// the one next() gives, taken one per group and round so that the video and
// audio of one stretch of time come before either group's later segments. An
// initialisation segment comes right before the first segment that needs it.
// Duplicates are dropped; at most `count` resources come out.
std::vector<Transport::Ahead> segmentsAhead(client::Presentation& presentation,
                                            const std::vector<int>& groups, std::size_t count);

// The intake's hook before it fetches a segment: the next segments of
// `groups` start transferring beside it, as many as the transport has slots.
void prefetchSegments(client::Presentation& presentation, const std::vector<int>& groups,
                      Transport& transport);

}  // namespace quarn::media
