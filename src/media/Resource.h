#pragma once

namespace quarn::media {

// What is being fetched: it sets the size cap of the body and whether a
// cached copy may answer. One list for the transport and the client, so a
// kind passes between them unchanged.
enum class Resource { Manifest, Playlist, Index, Key, Init, Media };

}  // namespace quarn::media
