// Internal header of velkori-batch: where each output of a texture goes.
//
// Without an output folder a sheet lies beside its texture, named as velkori
// names it. With one (-o DIR) it lies in DIR, below the subfolders that led
// from the folder named on the command line to the texture.
#pragma once

#include <string>
#include <string_view>

namespace velkori::batch {

// The suffix of velkori's sheet.
inline constexpr std::string_view kSheetSuffix = "_spinning.png";

// velkori's sheet for TEXTURE: the path less its extension (from the last
// "." after the last "/"), followed by "_spinning.png".
std::string sheetPathFor(std::string_view texture);

// TEXTURE's path less its extension, as velkori cuts it.
std::string_view stemOf(std::string_view texture);

// Whether NAME (a file name) ends in ".png" in any case (.PNG, .Png).
bool hasPngExtension(std::string_view name);

// Where a texture's outputs go.
struct OutputNaming {
  std::string dir;  // -o DIR; empty: beside the texture
};

// The output of TEXTURE whose name is the texture's stem followed by SUFFIX
// ("_spinning.png" for the sheet). REL is the texture's folder relative to
// the folder named on the command line ("" for a file named there, or one
// directly in the named folder).
std::string outputPathFor(const OutputNaming& naming, std::string_view texture,
                          std::string_view rel, std::string_view suffix);

// The folder part of PATH ("" for a bare name), without the last '/'; "/"
// for a file in the root.
std::string folderOf(std::string_view path);

// The last part of PATH, after its last '/'.
std::string_view nameOf(std::string_view path);

}  // namespace velkori::batch
