#pragma once

#include <string>
#include <string_view>

// The mark a file made for a download carries, as an extended attribute,
// where the file system keeps no birth time: the file is then still known
// as the download's after a run killed while writing it, while a new file
// that got a deleted one's inode number carries none. File systems without
// user attributes (tmpfs on some kernels, NFS) keep no mark; the download
// knows its file there by what it recorded alone. Blocking file calls.
namespace quarn {

// Sets `mark` on the file open at `fd`; false when the file system keeps none.
bool setFileMark(int fd, std::string_view mark);
// Whether the file open at `fd` carries `mark`; never for an empty one.
bool fileCarriesMark(int fd, std::string_view mark);
// A mark no other download's file carries.
std::string newFileMark();

}  // namespace quarn
