// Error kinds for tests and fuzz targets: their names in failure messages,
// and what every text of a kind begins with.
#pragma once

#include <ostream>
#include <string_view>

#include "raster/raster.h"

namespace velkori::raster {

inline std::string_view KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotPNG:
      return "NotPNG";
    case ErrorKind::Malformed:
      return "Malformed";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case ErrorKind::Zlib:
      return "Zlib";
    case ErrorKind::System:
      return "System";
    case ErrorKind::TooLarge:
      return "TooLarge";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::Internal:
      return "Internal";
    case ErrorKind::SameFile:
      return "SameFile";
  }
  return "?";
}

// Kinds print by name, in GoogleTest's messages too.
inline std::ostream& operator<<(std::ostream& os, ErrorKind k) { return os << KindName(k); }

}  // namespace velkori::raster

namespace velkori::testerrors {

// What every text of a decoding failure of kind k begins with; empty for the
// kinds the decoder does not give for a stream's own content.
inline std::string_view DecodingTextStart(raster::ErrorKind k) {
  using raster::ErrorKind;
  switch (k) {
    case ErrorKind::NotPNG:
      return "image: unknown format";
    case ErrorKind::Malformed:
      return "png: invalid format: ";
    case ErrorKind::Unsupported:
      return "png: unsupported feature: ";
    case ErrorKind::UnexpectedEnd:
      return "unexpected EOF";
    case ErrorKind::Zlib:
      return "zlib: ";
    case ErrorKind::TooLarge:
      return "velkori: picture too large: ";
    default:
      return {};
  }
}

// A failure that a stream's bytes can cause: one line, of a decoding kind,
// beginning as that kind's texts do.
inline bool IsDecodingFailure(const raster::Error& e) {
  const std::string_view start = DecodingTextStart(e.kind);
  return !start.empty() && e.text.find('\n') == std::string::npos &&
         e.text.size() >= start.size() && std::string_view(e.text).substr(0, start.size()) == start;
}

}  // namespace velkori::testerrors
