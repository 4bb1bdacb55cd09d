// The JSON beside a page: the frame-hash atlas format (a "frames" object
// keyed by frame name, each with "frame", "rotated", "trimmed",
// "spriteSourceSize" and "sourceSize"; a "meta" object with "image", "size"
// and "scale"), written in pieces so that a page of many frames never needs
// its whole text in memory.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

using raster::Result;

// Text gathered and handed to the sink a piece at a time.
class Writer {
 public:
  explicit Writer(raster::Sink& out) : out_(out) {}

  Writer& operator<<(std::string_view text) {
    text_ += text;
    return *this;
  }
  Writer& operator<<(int64_t v) { return *this << std::to_string(v); }

  // Hands what is gathered to the sink once there is enough of it; the
  // first failure is kept and ends the writing.
  Result<void> flush(bool all = false) {
    if (text_.size() >= kPiece || (all && !text_.empty())) {
      Result<void> r = out_.Write(reinterpret_cast<const uint8_t*>(text_.data()),
                                  static_cast<int64_t>(text_.size()));
      text_.clear();
      return r;
    }
    return {};
  }

 private:
  static constexpr size_t kPiece = size_t{64} * 1024;
  raster::Sink& out_;
  std::string text_;
};

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool isUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) {
      return false;
    }
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// text as a JSON string: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The shortest decimal that reads back as the same double.
std::string shortest(double v) {
  std::array<char, 32> buf{};
  const std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

// Frame i's key: NAME_ and its index, zero-padded to the digits of the last
// index, at least two.
std::string frameKey(std::string_view name, int64_t i, int64_t frames) {
  const size_t width = std::max<size_t>(2, std::to_string(std::max<int64_t>(frames - 1, 0)).size());
  std::string digits = std::to_string(i);
  digits.insert(0, width - std::min(width, digits.size()), '0');
  return std::string(name) + "_" + digits;
}

void frameEntry(Writer& w, const Layout& layout, int64_t i, const JSONNames& names) {
  const Cell cell = layout.CellOf(i);
  const int64_t fw = layout.FrameWidth();
  const int64_t fh = layout.FrameHeight();
  w << "    " << quoted(frameKey(names.Frame, i, layout.Frames())) << ": {\n"
    << "      \"frame\": {\"x\": " << cell.Frame.min.x << ", \"y\": " << cell.Frame.min.y
    << ", \"w\": " << fw << ", \"h\": " << fh << "},\n"
    << "      \"rotated\": false,\n"
    << "      \"trimmed\": false,\n"
    << "      \"spriteSourceSize\": {\"x\": 0, \"y\": 0, \"w\": " << fw << ", \"h\": " << fh
    << "},\n"
    << "      \"sourceSize\": {\"w\": " << fw << ", \"h\": " << fh << "},\n"
    << "      \"angle\": " << shortest(layout.Angle(i)) << "\n"
    << "    }";
}

void meta(Writer& w, const Layout& layout, int64_t page, const JSONNames& names) {
  const Page p = layout.PageAt(page);
  w << "  \"meta\": {\n"
    << "    \"app\": " << quoted(names.App) << ",\n"
    << "    \"version\": " << quoted(names.Version) << ",\n"
    << "    \"image\": " << quoted(PageFileName(layout, names.Stem, page, "png")) << ",\n"
    << "    \"format\": \"RGBA8888\",\n"
    << "    \"size\": {\"w\": " << p.Bounds.Width() << ", \"h\": " << p.Bounds.Height() << "},\n"
    << "    \"scale\": \"1\"";
  if (page == 0 && layout.PageCount() > 1) {
    w << ",\n    \"related_multi_packs\": [";
    for (int64_t k = 1; k < layout.PageCount(); ++k) {
      w << (k > 1 ? ", " : "") << quoted(PageFileName(layout, names.Stem, k, "json"));
    }
    w << "]";
  }
  w << "\n  }\n";
}

}  // namespace

std::string PageFileName(const Layout& layout, std::string_view stem, int64_t page,
                         std::string_view ext) {
  std::string name(stem);
  if (layout.PageCount() > 1) {
    name += '_';
    name += std::to_string(page);
  }
  name += '.';
  name += ext;
  return name;
}

Result<void> CheckJSONNames(const JSONNames& names) {
  for (const std::string* text : {&names.Frame, &names.Stem, &names.App, &names.Version}) {
    if (!isUTF8(*text)) {
      return raster::Error{raster::ErrorKind::Unsupported,
                           "velkori: " + *text + " is not UTF-8 text, which JSON needs"};
    }
  }
  return {};
}

Result<void> WritePageJSON(raster::Sink& out, const Layout& layout, int64_t page,
                           const JSONNames& names) {
  if (Result<void> ok = CheckJSONNames(names); !ok) {
    return ok;
  }
  Writer w(out);
  const Page p = layout.PageAt(page);
  w << "{\n  \"frames\": {\n";
  for (int64_t i = p.FirstFrame; i < p.FirstFrame + p.Frames; ++i) {
    frameEntry(w, layout, i, names);
    w << (i + 1 < p.FirstFrame + p.Frames ? ",\n" : "\n");
    if (Result<void> r = w.flush(); !r) {
      return r;
    }
  }
  w << "  },\n";
  meta(w, layout, page, names);
  w << "}\n";
  return w.flush(true);
}

}  // namespace velkori::sheet
