// LorvaneSetUP: the set-up placeholder that ships beside the component. Its
// one module holds its start-up procedure, which ends the program at once.
// The program is linked without the C runtime: nothing runs before or after
// the procedure, nothing reads the command line or the environment.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace modMain {

[[noreturn]] void Main() { ExitProcess(0); }

}  // namespace modMain

// The program's entry point (named to the linker in setup/CMakeLists.txt).
extern "C" [[noreturn]] void WINAPI LorvaneSetUPStart() { modMain::Main(); }
