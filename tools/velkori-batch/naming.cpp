// Output paths: velkori's own sheet rule, and the mirror of the texture's
// subfolders under an output folder.
#include "tools/velkori-batch/naming.h"

#include <cctype>

namespace velkori::batch {

// Builds output paths by cutting and joining strings, without touching the file system. The stem
// ends at the last dot only if no slash follows it, so "a.b/tex" stays whole while "a.b/tex.png"
// loses ".png". stemOf and nameOf return views into the caller's text, which must outlive them;
// the functions returning std::string copy.
std::string_view stemOf(std::string_view texture) {
  const size_t cut = texture.find_last_of("/.");
  if (cut != std::string_view::npos && texture[cut] == '.') {
    return texture.substr(0, cut);
  }
  return texture;
}

std::string sheetPathFor(std::string_view texture) {
  return std::string(stemOf(texture)) + std::string(kSheetSuffix);
}

bool hasPngExtension(std::string_view name) {
  constexpr std::string_view kExtension = ".png";
  if (name.size() < kExtension.size()) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kExtension.size());
  for (size_t i = 0; i < kExtension.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte of a UTF-8
    // name can be.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kExtension[i]) {
      return false;
    }
  }
  return true;
}

std::string folderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return "";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string_view nameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string outputPathFor(const OutputNaming& naming, std::string_view texture,
                          std::string_view rel, std::string_view suffix) {
  if (naming.dir.empty()) {
    return std::string(stemOf(texture)) + std::string(suffix);
  }
  // With dir "out", rel "a" and texture "in/a/x.png", the suffix "_spinning.png" gives
  // "out/a/x_spinning.png".
  std::string path = naming.dir;
  if (!path.ends_with('/')) {
    path += '/';
  }
  if (!rel.empty()) {
    path += std::string(rel) + "/";
  }
  return path + std::string(stemOf(nameOf(texture))) + std::string(suffix);
}

}  // namespace velkori::batch
