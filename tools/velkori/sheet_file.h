// Internal header of the velkori tool: opening the sheet and the texture.
#pragma once

#include <string>

#include "raster/raster.h"

namespace velkori::tool {

// Opens the sheet at `path` for writing only, creating it (0666 less the
// umask) when missing, and empties it, so that it is created before the
// texture `name` is opened. A FIFO waits for its reader, as any writer
// does. Before anything is emptied:
//  - when `path` and `name` name one file (after following links: the same
//    device and inode), nothing is changed (a sheet created just now is
//    removed again) and the result is "velkori: the sheet PATH would
//    overwrite its texture NAME";
//  - an exclusive lock is taken on the open sheet, waiting for any other run
//    that writes it, so that runs on one sheet follow one another. The lock
//    is held until the process ends. A file system without locks is written
//    unlocked;
//  - the two are compared again once the lock is held, with the same
//    refusal: the texture's name may have been moved onto the sheet while
//    this run waited. The file is then left alone, even one made just now.
// Failures to open read "open PATH: reason", as a failed emptying does.
raster::Result<int> openSheet(const std::string& path, const std::string& name);

// Opens the texture for reading only ("open NAME: reason" on failure). A
// FIFO waits for its writer, as any reader does. Fails with openSheet's
// line when the opened texture is the sheet `sheetFd` after all (a link
// changed in between).
raster::Result<int> openTexture(const std::string& name, const std::string& sheetPath, int sheetFd);

}  // namespace velkori::tool
