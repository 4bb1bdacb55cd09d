// Finding the textures of a batch: walking the folders, telling sheets
// from textures, leaving out finished work, and weighing each texture.
#include "tools/velkori-batch/textures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/velkori-batch/headers.h"
#include "tools/velkori-batch/layout_outputs.h"
#include "tools/velkori-batch/temporary.h"

namespace velkori::batch {
namespace {

namespace fs = std::filesystem;

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// PATH made absolute and normal, to compare paths that name one file.
std::string key(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// A file found: a texture unless the rules make it a sheet.
struct Candidate {
  std::string path;
  std::string rel;  // its folder below the folder named
};

class Finder {
 public:
  explicit Finder(const FindOptions& options)
      : options_(options), outputKey_(options.naming.dir.empty() ? "" : key(options.naming.dir)) {}

  // One PATH of the command line.
  void take(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      found_.failures.push_back({path, raster::OsError("open", path, errno).text});
    } else if (S_ISDIR(st.st_mode)) {
      const size_t before = candidates_.size();
      walk(path, "");
      if (candidates_.size() == before) {
        found_.empty.push_back(path);
      }
    } else if (S_ISREG(st.st_mode)) {
      candidates_.push_back({path, ""});
    } else {
      found_.failures.push_back({path, "velkori-batch: not a regular file or a folder"});
    }
  }

  Found finish() {
    std::set<std::string> sheetsBeside;
    for (const Candidate& c : candidates_) {
      sheetsBeside.insert(key(sheetPathFor(c.path)));
    }
    for (const Candidate& c : candidates_) {
      if (sheetSuffixSize(nameOf(c.path)) > 0 &&
          (sheetsBeside.contains(key(c.path)) || textureBeside(c.path))) {
        ++found_.sheetsLeftOut;
        continue;
      }
      add(c);
    }
    std::stable_sort(found_.textures.begin(), found_.textures.end(),
                     [](const Texture& a, const Texture& b) {
                       return a.work != b.work ? a.work > b.work : a.path < b.path;
                     });
    return std::move(found_);
  }

 private:
  // The candidates of one folder in name order, then its subfolders'.
  void walk(const std::string& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) {
      found_.failures.push_back({dir, raster::OsError("open", dir, ec.value()).text});
      return;
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string path = entry.string();
      const std::string name = entry.filename().string();
      struct stat st {};
      if (temporaryOwner(name)) {
        continue;  // another batch's work in progress
      }
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The sheets' own folder, when it lies inside: its sheets are no textures.
        if (options_.recurse && (options_.naming.dir.empty() || key(path) != outputKey_)) {
          std::string below = rel;
          below.append(rel.empty() ? "" : "/").append(name);
          walk(path, below);
        }
      } else if (hasPngExtension(name) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        candidates_.push_back({path, rel});
      }
    }
  }

  // Whether a file X.png (in any case) lies beside X_spinning.png (or a
  // page X_spinning_K.png) at PATH.
  bool textureBeside(const std::string& path) {
    const std::string folder = folderOf(path);
    auto [it, isNew] = folderNames_.try_emplace(folder);
    if (isNew) {
      std::error_code ec;
      for (fs::directory_iterator d(folder.empty() ? "." : folder, ec), end; !ec && d != end;
           d.increment(ec)) {
        it->second.insert(d->path().filename().string());
      }
    }
    const std::string_view name = nameOf(path);
    const std::string_view stem = name.substr(0, name.size() - sheetSuffixSize(name));
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& n) {
      return n.size() == stem.size() + 4 && n.starts_with(stem) && hasPngExtension(n);
    });
  }

  void add(const Candidate& c) {
    const PngFacts texture = readPngFacts(c.path);
    if (!texture.regular) {
      found_.failures.push_back({c.path, "velkori-batch: not a regular file or a folder"});
      return;
    }
    std::string sheet = outputPathFor(options_.naming, c.path, c.rel, kSheetSuffix);
    const auto [first, isNew] = sheets_.try_emplace(key(sheet), texture.st, c.path);
    if (!isNew) {
      const struct stat& other = first->second.first;
      if (other.st_dev != texture.st.st_dev || other.st_ino != texture.st.st_ino) {
        found_.failures.push_back({c.path, "velkori-batch: " + sheet + " is already the sheet of " +
                                               first->second.second});
      }
      return;
    }
    struct stat sheetStat {};
    if (stat(sheet.c_str(), &sheetStat) == 0 && sheetStat.st_dev == texture.st.st_dev &&
        sheetStat.st_ino == texture.st.st_ino) {
      found_.failures.push_back(
          {c.path, "velkori-batch: the sheet " + sheet + " would overwrite its texture " + c.path});
      return;
    }
    found_.outputFolders.insert(folderOf(sheet));
    if (options_.layout.any()) {
      addLayout(c, texture, std::move(sheet));
      return;
    }
    if (!options_.force) {
      const PngFacts old = readPngFacts(sheet);
      if (old.regular && newer(old.st.st_mtim, texture.st.st_mtim) &&
          isWholeSheetOf(old, texture, options_.frames)) {
        ++found_.upToDate;
        return;
      }
    }
    found_.textures.push_back({c.path,
                               std::move(sheet),
                               workOf(texture, options_.frames),
                               texture.st.st_dev,
                               texture.st.st_ino,
                               {}});
  }

  // A texture of a layout: its files, up to date or to be made by the
  // layout worker.
  void addLayout(const Candidate& c, const PngFacts& texture, std::string sheet) {
    LayoutRun run = layoutRunFor(options_.layout, c.path, texture, [&](std::string_view suffix) {
      return outputPathFor(options_.naming, c.path, c.rel, suffix);
    });
    if (!options_.force && layoutUpToDate(run, texture)) {
      ++found_.upToDate;
      return;
    }
    found_.textures.push_back({c.path, std::move(sheet), workOf(texture, options_.frames),
                               texture.st.st_dev, texture.st.st_ino, std::move(run)});
  }

  const FindOptions& options_;
  std::string outputKey_;
  std::vector<Candidate> candidates_;
  std::map<std::string, std::set<std::string>> folderNames_;
  // Each sheet's key: the texture that has it (its file and its path).
  std::map<std::string, std::pair<struct stat, std::string>> sheets_;
  Found found_;
};

}  // namespace

Found findTextures(const std::vector<std::string>& paths, const FindOptions& options) {
  Finder finder(options);
  for (const std::string& path : paths) {
    finder.take(path);
  }
  return finder.finish();
}

}  // namespace velkori::batch
