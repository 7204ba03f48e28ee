/* Test-only: prints a line on each standard stream, then hangs, as a Windows
   test that stops responding would; the wrapper's test stops it. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  fputs("printed before the hang\n", stdout);
  fflush(stdout);
  fputs("error line before the hang\n", stderr);
  fflush(stderr);
  Sleep(INFINITE);
  return 0;
}
