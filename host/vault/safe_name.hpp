#pragma once

// Names the vault can never take, refused before anything is made under
// them, and names as they may appear in the log.

#include <string>
#include <string_view>

namespace ostrel::host {

// A name the kernel can take as one path component: what a vault item
// listed under another name must have to be shown at all.
bool usableName(std::string_view name);

// 0 when a file or folder may carry `name`; otherwise the errno that
// refuses it: ENAMETOOLONG past 255 bytes, EILSEQ for bytes that are not
// UTF-8, EINVAL for control characters (C1 ones too), line and paragraph
// separators, bidirectional embeddings, overrides and isolates, and for what
// cannot be one path component (empty, ".", "..", "/" or NUL inside).
int nameRefusal(std::string_view name);

// A trash folder a file manager makes where it deletes (".Trash",
// ".Trash-<uid>"): refused like any hidden name, but the user did not ask
// for it, so it is no error of theirs.
bool isTrashFolderName(std::string_view name);

// `name` with control characters, bytes that are not UTF-8, the format
// characters nameRefusal refuses and backslashes escaped (\n, \t, \x1b,
// \u202e, \\), so a log line stays one line and reads as it is.
std::string loggedName(std::string_view name);

}  // namespace ostrel::host
