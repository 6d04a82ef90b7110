/*
 * Runs the file helpers against real files in a temporary folder and compares contents, errno
 * values and permission bits. Modes are set up with chmod, which the umask does not touch, and
 * read back through mode_of. The permission tests fix the umask first, so that results do not
 * depend on the caller's.
 */
#include "util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kovra::util {
namespace {

TEST(ReadWholeFile, GivesTheBytesOrTheErrno) {
  const testing::TempDir dir;
  // The explicit length keeps the NUL byte in the text. At 40,004 bytes the file is larger than
  // two of the reader's 16,384-byte buffers, so the pieces must be joined in order.
  const std::string bytes = std::string("a\0b\n", 4) + std::string(40000, 'x');
  std::ofstream((dir / "f").string(), std::ios::binary) << bytes;
  std::ofstream((dir / "empty").string(), std::ios::binary);
  struct Case {
    std::string path;
    std::string text;
    int error;
  };
  // A folder can be opened for reading, so its EISDIR comes from read, while ENOENT and ENOTDIR
  // come from open.
  const Case cases[] = {
      {(dir / "f").string(), bytes, 0},         {(dir / "empty").string(), "", 0},
      {(dir / "missing").string(), "", ENOENT}, {(dir / "f" / "below").string(), "", ENOTDIR},
      {dir.path().string(), "", EISDIR},
  };
  for (const Case& c : cases) {
    const FileContent read = read_whole_file(c.path);
    EXPECT_EQ(read.error, c.error) << c.path;
    EXPECT_EQ(read.text, c.text) << c.path;
  }
}

// The permission bits of `path`, or nullopt when nothing is there.
std::optional<mode_t> mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // Drops the file type bits, so that the result compares equal to a plain 0755.
  return status.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  // A copy would put the old mask back a second time.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(CreatePrivateDirectories, MakesWhatIsMissingForTheOwnerAloneAndLeavesTheRest) {
  const testing::TempDir dir;
  // 022 takes nothing from an owner-only 0700, but would turn a 0777 into 0755, which the checks
  // below would catch.
  const ScopedUmask usual(022);
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  const std::filesystem::path nested = dir / "shared" / "a" / "b";

  EXPECT_FALSE(create_private_directories(nested));
  EXPECT_EQ(mode_of(dir / "shared"), 0755);
  EXPECT_EQ(mode_of(dir / "shared" / "a"), 0700);
  EXPECT_EQ(mode_of(nested), 0700);

  // Once it exists, whatever its mode, it stays as it is.
  ::chmod(nested.c_str(), 0750);
  EXPECT_FALSE(create_private_directories(nested));
  EXPECT_EQ(mode_of(nested), 0750);

  // The path ends in a slash, so both "trailing/" and "trailing" count as missing; the second
  // mkdir meets EEXIST and is passed over.
  EXPECT_FALSE(create_private_directories(dir / "trailing" / ""));
  EXPECT_EQ(mode_of(dir / "trailing"), 0700);

  std::ofstream((dir / "file").string());
  // stat gives ENOTDIR here, not ENOENT, so the walk stops before it creates anything.
  EXPECT_EQ(create_private_directories(dir / "file" / "below"),
            std::make_error_code(std::errc::not_a_directory));
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "below"));
}

TEST(RestrictFileToOwner, TakesAwayTheAccessOfOthersFromTheOwnersFilesOnly) {
  const testing::TempDir dir;
  const ScopedUmask usual(022);
  struct Case {
    const char* name;
    std::optional<mode_t> mode;  // of the file made first; nullopt: none
    bool create;
    int error;
    std::optional<mode_t> after;
  };
  const Case cases[] = {
      {"missing, created", std::nullopt, true, 0, 0600},
      {"missing, not created", std::nullopt, false, ENOENT, std::nullopt},
      {"readable by all", 0644, false, 0, 0600},
      {"readable by all, create asked", 0644, true, 0, 0600},
      {"writable by the group", 0660, false, 0, 0600},
      {"executable by all", 0755, false, 0, 0700},
      {"the owner's already", 0600, false, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, so no case sees another's file.
    const std::filesystem::path path = dir / c.name;
    if (c.mode) {
      std::ofstream(path.string()) << "x";
      ::chmod(path.c_str(), *c.mode);
    }
    EXPECT_EQ(restrict_file_to_owner(path.string(), c.create), c.error);
    EXPECT_EQ(mode_of(path), c.after);
  }

  // A folder is not a file to restrict.
  std::filesystem::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0755);
  EXPECT_EQ(restrict_file_to_owner((dir / "folder").string(), false), 0);
  EXPECT_EQ(mode_of(dir / "folder"), 0755);

  // Another user's file is theirs to guard.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const std::filesystem::path foreign = dir / "foreign";
  std::ofstream(foreign.string()) << "x";
  ::chmod(foreign.c_str(), 0644);
  // ASSERT, since a file still owned by root would be narrowed to 0600 and fail the checks below
  // for the wrong reason.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(restrict_file_to_owner(foreign.string(), false), 0);
  EXPECT_EQ(mode_of(foreign), 0644);
}

}  // namespace
}  // namespace kovra::util
