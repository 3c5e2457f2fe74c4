#pragma once
// The reasons the camera driver gives for the USB bus TESSIK_USB selects, for a program that loads
// the driver only under other libraries (the service loads the capture libraries by name, and they
// load the driver): it finds the driver already loaded by its name, kTessikDriverLibrary, and the
// function below in it by its C name.

// The driver's file name, the name it is loaded and found by.
inline constexpr const char kTessikDriverLibrary[] = "libTessikDriver.so";

extern "C" {

// Hands each reason the driver says on the standard error for the bus TESSIK_USB selects ("Tessik
// driver: the USB bus TESSIK_USB selects cannot be opened: <reason>") to `listener` as well: as it
// is said, once, and at once the one said last before the call, if any. One listener at a time;
// null removes it. The listener runs on the thread that opened the bus, under the driver's record
// of what it said: it returns soon and opens no bus itself.
__attribute__((visibility("default"))) void TessikDriver_SetBusFailureListener(void (*listener)(const char* reason));
}
