// The command line: the request, the frame count and the sheet's name.
#include "tools/velkori/arguments.h"

#include <limits>

namespace velkori::tool {

// With no argument the defaults of Command stand, which ask for the usage line.
Command parseCommand(int argc, const char* const* argv) {
  Command c;
  if (argc < 2) {
    return c;
  }
  const std::string_view first = argv[1];
  // The count of two matters: "--help 8" falls through and spins a texture named --help with 8
  // frames.
  if (argc == 2 && (first == "--help" || first == "-h")) {
    c.request = Request::Help;
    return c;
  }
  if (argc == 2 && first == "--version") {
    c.request = Request::Version;
    return c;
  }
  c.request = Request::Spin;
  c.name = first;
  if (argc == 3) {
    // Bad text is not refused here; it arrives as 0 frames and the run fails later.
    c.frames = parseFrames(argv[2]);
  }
  return c;
}

// Gathers the digits unsigned and applies the sign last, so one loop serves both signs and
// clamping to int64 waits until the whole text is known to be digits.
int64_t parseFrames(std::string_view text) {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const size_t digitsStart = pos;
  uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const auto digit = static_cast<uint64_t>(text[pos] - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, a digit 5 gives exactly the uint64 maximum and passes, while a digit 6
    // lowers the quotient to 1844674407370955160 and returns the bound.
    if (value > (kMaxU64 - digit) / 10) {
      // Too many digits for uint64: the bound, whatever follows.
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  // The first test catches an empty text or a lone sign, the second trailing text such as "12x".
  if (pos == digitsStart || pos != text.size()) {
    return 0;
  }
  if (negative) {
    // The cast is reached only for values int64 can hold, so the negation cannot overflow. A
    // magnitude of 9223372036854775808 takes the other branch, whose minimum is its exact value.
    return value > kMaxI64 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  return value > kMaxI64 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

// The batch works out the same name in sheetPathFor; change both together.
std::string outputPathFor(std::string_view name) {
  const size_t cut = name.find_last_of("/.");
  if (cut != std::string_view::npos && name[cut] == '.') {
    name = name.substr(0, cut);
  }
  return std::string(name) + "_spinning.png";
}

std::string helpText() {
  return std::string(kUsage) +
         "\n"
         "Writes TEXTURE (a PNG file) spinning clockwise about its centre as a vertical\n"
         "sprite sheet beside it: art/wheel.png gives art/wheel_spinning.png.\n"
         "Frame i, counted from 0 at the top, is turned by i * 360 / FRAMES degrees.\n"
         "FRAMES is read only when it is the sole word after TEXTURE: an optional sign\n"
         "and decimal digits; any other text counts as 0, which fails, and a negative\n"
         "count gives a transparent sheet. Three or more arguments mean 16 frames.\n"
         "The sheet is created first: a failed run leaves it empty, replacing an\n"
         "earlier sheet of that name. A texture named --help is given as ./--help.\n"
         "Status 0 after the sheet is written; 1 after a failure, whose one line is\n"
         "on standard output.\n"
         "Manual: man velkori (velkori.1 in the source tree).\n";
}

std::string versionLine() { return std::string("velkori ") + VELKORI_VERSION; }

}  // namespace velkori::tool
