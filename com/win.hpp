// Windows headers for the COM layer. The user32 macros GetMessage and
// SendMessage would otherwise rename members of our interfaces and of the
// engine class in some translation units and not in others.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <olectl.h>

#undef GetMessage
#undef SendMessage
