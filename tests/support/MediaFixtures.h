#pragma once

#include <filesystem>
#include <string>

namespace quarn::test {

// The HLS, DASH and WebVTT fixtures of tests/support/make_media_fixtures.sh,
// made once per version of the script into "media-fixtures" of the build
// directory. Read only: tests copy what they change. Empty when ffmpeg is not
// installed: callers skip, naming the package.
const std::filesystem::path& mediaFixtures();

// In a transport stream of whole packets from `from` on: the end of the
// first packet of an audio PES packet whose declared length runs on past that
// packet (a cut there leaves whole packets and a PES packet short of its
// length); npos when there is none.
std::size_t insideAudioPes(const std::string& ts, std::size_t from = 0);

// Writes into `folder` a 4-second HLS (all.m3u8, a.ts, b.ts) of the "rec_ts"
// transport stream cut between its packets inside an audio PES packet, as a
// segmenter may cut it: that packet runs on from a.ts into b.ts. False when
// the stream holds no such packet.
bool writeSpanningPlaylist(const std::filesystem::path& folder);

// The AES-128 keys and the explicit IV the encrypted fixtures use.
inline const std::string kFixtureKeyA = "000102030405060708090a0b0c0d0e0f";
inline const std::string kFixtureKeyB = "f0e0d0c0b0a090807060504030201000";
inline const std::string kFixtureIv = "11111111111111111111111111111111";

}  // namespace quarn::test
