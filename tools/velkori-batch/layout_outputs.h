// Internal header of velkori-batch: the files a layout gives a texture,
// and whether those already there are the ones it would write.
//
// The files' names are the texture's stem followed by a suffix: the page's
// "_spinning.png" (one page) or "_spinning_K.png" (page K of several), and
// beside each page, with --json, the same name ending in ".json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/sheet.h"
#include "tools/velkori-batch/layout_options.h"

namespace velkori::batch {

// The suffixes of LAYOUT's files, page by page: each page's PNG, then its
// JSON when REQUEST asks for one.
std::vector<std::string> layoutSuffixes(const sheet::Layout& layout, const LayoutRequest& request);

// How long the sheet suffix is that NAME ends with: "_spinning.png" or a
// page's "_spinning_K.png" (K one or more digits); 0 when it has none.
size_t sheetSuffixSize(std::string_view name);

// Whether the file at PATH is a regular file that holds exactly the JSON
// that page K of LAYOUT is written with. Reads the file piece by piece
// beside the text it is compared with; a FIFO or device is never waited on.
bool jsonIsCurrent(const std::string& path, const sheet::Layout& layout, int64_t page,
                   const sheet::JSONNames& names);

}  // namespace velkori::batch
