/*
 * Runs the private-file helpers against a real file system, covering directory creation, atomic
 * replacement, refusals and the directory below the home. A fixture gives each test a scratch
 * directory of its own and removes it afterwards. The tests look at permission bits and count
 * directory entries, so a forgotten temporary file shows up as a count that is one too high. The
 * home directory test only compares text and needs no fixture.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace kelvra {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string and is copied
    // to dir_ only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // also fails the comparison.
    return st.st_mode & 07777;
  }
  // Counts direct children only, names with a leading dot included.
  static size_t entries(const std::string& d) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d)) n++;
    return n;
  }

  std::string dir_;
};

TEST_F(FilesTest, EnsurePrivateDirCreatesParentsWith0700) {
  mode_t old = ::umask(0022);  // the usual umask must not change the mode
  std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(EnsurePrivateDir(deep).ok());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
  // Existing directories are left as they are.
  ASSERT_EQ(::chmod((dir_ + "/a").c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(dir_ + "/a/b").ok());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0755u);
  ::umask(old);

  ASSERT_TRUE(WritePrivateFile(dir_ + "/file", "x").ok());
  // A regular file stands where a parent directory is needed, so the call must fail and name that
  // path.
  Status st = EnsurePrivateDir(dir_ + "/file/sub");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(dir_ + "/file"), std::string::npos) << st.message();
}

TEST_F(FilesTest, WritePrivateFileReplacesWith0600) {
  std::string path = dir_ + "/token";
  ASSERT_TRUE(WritePrivateFile(path, "first\n").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  // Loosening the old file's mode shows that a replacement gets 0600 itself instead of taking over
  // the existing bits.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(WritePrivateFile(path, big).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(WritePrivateFile(path, "").ok());
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(entries(dir_), 1u);  // no temporary file left behind
}

TEST_F(FilesTest, FailuresLeaveNothingBehind) {
  // The target is a directory: the rename fails and the temporary file goes.
  std::string sub = dir_ + "/sub";
  ASSERT_TRUE(EnsurePrivateDir(sub + "/inner").ok());
  EXPECT_FALSE(WritePrivateFile(sub, "data").ok());
  // Only sub counts here, since inner lies one level deeper.
  EXPECT_EQ(entries(dir_), 1u);
  // A missing directory.
  Status st = WritePrivateFile(dir_ + "/missing/file", "x");
  EXPECT_FALSE(st.ok());
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_FALSE(ReadFile(dir_).ok());
}

TEST_F(FilesTest, TemporaryNamePatternStaysInTheDirectory) {
  // The rename fails (the target is a directory): the temporary file of the
  // pattern must be gone as well.
  ASSERT_TRUE(EnsurePrivateDir(dir_ + "/target").ok());
  EXPECT_FALSE(WritePrivateFile(dir_ + "/target", "x", ".target-*.json").ok());
  EXPECT_EQ(entries(dir_), 1u);
  ASSERT_TRUE(WritePrivateFile(dir_ + "/c.json", "[]", ".c-*.json").ok());
  EXPECT_EQ(ReadFile(dir_ + "/c.json").value(), "[]");
  EXPECT_EQ(entries(dir_), 2u);
  // One pattern has no star and two contain a slash; each must be refused without adding an entry.
  for (const char* bad : {"no-star", "../escape-*", "sub/x-*"}) {
    EXPECT_FALSE(WritePrivateFile(dir_ + "/c.json", "x", bad).ok()) << bad;
  }
  EXPECT_EQ(entries(dir_), 2u);
}

TEST(KelvraDir, UnderTheHomeDirectory) {
  EXPECT_EQ(KelvraDir("/home/u").value(), "/home/u/.kelvra");
  // A trailing slash on the home must not be doubled.
  EXPECT_EQ(KelvraDir("/home/u/").value(), "/home/u/.kelvra");
  EXPECT_EQ(KelvraDir("/").value(), "/.kelvra");
  auto none = KelvraDir("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace kelvra
