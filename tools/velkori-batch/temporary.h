// Internal header of velkori-batch: the batch's temporary files.
//
// Every output is first written under a temporary name in the folder of
// its final path, and put in place only once it is whole (commit.h). The
// temporaries of one job share a stem and differ in their suffixes:
//
//   FOLDER/.NAME.velkori-tmp-PID-N SUFFIX
//
// with NAME the start of the output's name, PID the batch's process id and
// N a number counted by the batch. A temporary whose batch is gone (no
// process PID, or one started after the file was made) is stale, and the
// next batch that writes in that folder removes it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"

namespace velkori::batch {

class Temporaries {
 public:
  // One file of a job: an empty regular file, or with LINK_TO a symbolic
  // link to that path.
  struct Entry {
    std::string suffix;
    std::string linkTo;
  };

  // Creates every entry, each exclusively (never over an existing name), in
  // FOLDER ("" for the current folder) under the next free stem for NAME.
  // The stem's path always starts with a folder ("./" at least), so it never
  // reads as an option. Fails with the system's error (EMFILE and the like
  // included) having created nothing.
  static raster::Result<Temporaries> Create(const std::string& folder, std::string_view name,
                                            const std::vector<Entry>& entries);

  Temporaries() = default;
  Temporaries(Temporaries&& other) noexcept;
  Temporaries& operator=(Temporaries&& other) noexcept;
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  ~Temporaries();

  // The stem followed by SUFFIX.
  std::string path(std::string_view suffix) const { return stem_ + std::string(suffix); }
  // Forgets PATH: it was committed, or is gone for another reason.
  void forget(const std::string& path);
  // Removes every file still held.
  void remove();

 private:
  std::string stem_;
  std::vector<std::string> held_;
};

// The batch process id in NAME when NAME is a batch temporary's file name
// whose suffix is one the batch makes ("_spinning..." files, ".texture"
// links).
std::optional<pid_t> temporaryOwner(std::string_view name);

// Removes FOLDER's stale temporaries.
void removeStaleTemporaries(const std::string& folder);

}  // namespace velkori::batch
