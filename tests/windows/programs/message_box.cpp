// Child of the desktop tests: shows one modal message box, as the supervisor shows "Chyba" and
// "Informace", and ends with the box's answer as exit code (IDOK, 1, for its one button).
//   message_box.exe TITLE TEXT
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc != 3) return 100;
  return MessageBoxW(nullptr, __wargv[2], __wargv[1], MB_OK | MB_ICONINFORMATION);
}
