// Internal header of the velkori tool: what the command line asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkori::tool {

// What one run does, as its arguments decide.
enum class Request {
  Usage,    // no argument: the usage line, status 1
  Help,     // "--help" or "-h" alone: the short help, status 0
  Version,  // "--version" alone: "velkori VERSION", status 0
  Spin,     // render the texture
};

struct Command {
  Request request = Request::Usage;
  std::string name;     // the texture path, used unchanged
  int64_t frames = 16;  // the decimal reading of the count, or 16
};

// The usage line, printed when no argument is given.
inline constexpr std::string_view kUsage = "usage: velkori <texture> <frames=16>";

// The request of argv[1 .. argc-1]; the program name is never read. The
// count is read only when it is the sole word after the texture. Help and
// version are asked for only by one of their words standing alone: every
// other argument list names a texture ("./--help" reaches a file of that
// name).
Command parseCommand(int argc, const char* const* argv);

// The decimal reading of a frame count: an optional sign and digits only,
// leading zeros allowed, clamped to the int64 range; anything else reads as
// 0, except that a leading digit run already beyond the uint64 range reads
// as the bound of its sign whatever follows it. Never fails.
int64_t parseFrames(std::string_view text);

// NAME less its extension (from the last "." after the last "/"), followed
// by "_spinning.png": the sheet lands beside the texture.
std::string outputPathFor(std::string_view name);

// The text printed for --help, several lines ending in a newline.
std::string helpText();

// "velkori VERSION".
std::string versionLine();

}  // namespace velkori::tool
