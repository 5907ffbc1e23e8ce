// The VM pictures page (vm/pictures.py) and its check in headless Chromium (vm/check-pictures.sh):
// a picture that does not load fails the check, the page shows every scenario's pictures and the
// tail of its serial log as plain text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A 2 x 2 RGB PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00,
    0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x60, 0xf2, 0x3f, 0x00,
    0x1b, 0xf2, 0x03, 0xfd, 0xf3, 0xe7, 0x4b, 0xb1, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

// Gives the command's exit status, or -1 when it did not end by a normal exit, for example on a
// signal, so such a run never compares equal to an expected 0, 1 or 77. Output is discarded; only
// the status counts.
int Shell(const std::string &Command) {
  const int Status = std::system((Command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

void Write(const std::string &Path, const std::string &Bytes) { std::ofstream(Path, std::ios::binary) << Bytes; }

// A file that cannot be opened reads as an empty string, so a missing page shows up as failed
// searches for its text.
std::string Read(const std::string &Path) {
  std::stringstream S;
  S << std::ifstream(Path).rdbuf();
  return S.str();
}

class VmPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/vm_pictures_test_XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir_ = Template;
    ASSERT_EQ(Shell("mkdir -p '" + Dir_ + "/sign-in' '" + Dir_ + "/recovery'"), 0);
    // The length is passed explicitly because the PNG holds zero bytes; construction from the
    // pointer alone would stop at the first one.
    const std::string Png(reinterpret_cast<const char *>(kPng), sizeof(kPng));
    Write(Dir_ + "/sign-in/prompt.png", Png);
    Write(Dir_ + "/sign-in/serial.log", "early line\r\n\x1b[2J\x1b[1;1Hprompt <shown> & typed\r\n");
    Write(Dir_ + "/recovery/screen.png", Png.substr(0, 20));  // cut short: does not decode
    Write(Dir_ + "/recovery/serial.log", "recovery\n");
  }
  void TearDown() override { Shell("rm -rf '" + Dir_ + "'"); }

  int Page() { return Shell("python3 '" ZQ_SOURCE_DIR "/vm/pictures.py' '" + Dir_ + "'"); }
  // Reads the index.html that Page() writes, so Page() has to run first. The tests below expect 0
  // when all pictures load, 1 when one does not, and 77 when there is no Chromium.
  int Check() { return Shell("bash '" ZQ_SOURCE_DIR "/vm/check-pictures.sh' '" + Dir_ + "/index.html'"); }

  std::string Dir_;
};

TEST_F(VmPictures, PageShowsEachScenarioWithItsPicturesAndLogAsText) {
  ASSERT_EQ(Page(), 0);
  const std::string Html = Read(Dir_ + "/index.html");
  EXPECT_NE(Html.find("<section id=\"recovery\">"), std::string::npos);
  EXPECT_NE(Html.find("<section id=\"sign-in\">"), std::string::npos);
  EXPECT_NE(Html.find("src=\"sign-in/prompt.png\""), std::string::npos);
  EXPECT_NE(Html.find("src=\"recovery/screen.png\""), std::string::npos);
  // The console's control sequences go, the text is escaped.
  EXPECT_NE(Html.find("early line\nprompt &lt;shown&gt; &amp; typed"), std::string::npos) << Html;
  EXPECT_EQ(Html.find('\x1b'), std::string::npos);
}

TEST_F(VmPictures, HeadlessChromiumFindsTheBrokenPictureAndPassesWithout) {
  ASSERT_EQ(Page(), 0);
  const int WithBroken = Check();
  if (WithBroken == 77) GTEST_SKIP() << "Chromium is not installed";
  EXPECT_EQ(WithBroken, 1);
  ASSERT_EQ(Shell("rm '" + Dir_ + "/recovery/screen.png'"), 0);
  // The page is built again after the removal; the old one would still refer to the deleted
  // picture and the check would keep failing.
  ASSERT_EQ(Page(), 0);
  EXPECT_EQ(Check(), 0);
}

}  // namespace
