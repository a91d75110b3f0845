// The operator's side of the Wine session that the loader's end-to-end tests stand on: host
// programs run from under Wine with their output and status, and a message box of another process
// read back through Win32 and closed by a key the X server delivers.
#include <gtest/gtest.h>

#include "desktop.h"

namespace {

using namespace kro_wintest;

TEST(HostProgram, RunsOnLinuxWithItsArgumentsOutputAndExitStatus) {
  const UnixResult r = run_unix({"sh", "-c", "printf '%s|' \"$@\"; echo to-err >&2; exit 3", "sh", "a b", "č"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "a b|č|");
  EXPECT_EQ(r.err, "to-err\n");
}

TEST(HostProgram, SeesWindowsFoldersUnderTheirHostNames) {
  TempDir dir;
  write_file(dir / "x.txt", "from Windows");
  const UnixResult r = run_unix({"cat", unix_path(dir / "x.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from Windows");
}

TEST(MessageBox, OfAnotherProcessIsReadBackAsUtf8AndClosedByTheReturnKey) {
  TempDir dir;
  // Letters of Windows-1250 and beyond it, one of them outside UTF-16's first plane.
  const std::string text = "Čerpadla zastavena – ventil V3.\nTlak ✓ Ω 🚰";
  DetachedProcess box_program({utf8(sibling_program("message_box")), "Zkouška", text}, dir.path());
  std::optional<ShownBox> box;
  ASSERT_TRUE(wait_until([&] { return (box = find_box("Zkouška", box_program.pid())).has_value(); }, 30s));
  EXPECT_EQ(box->text, text);
  EXPECT_TRUE(box_program.running());

  ASSERT_TRUE(press_key(box->x_window, "Return"));
  EXPECT_EQ(box_program.wait(30s), 1);  // IDOK
}

}  // namespace
