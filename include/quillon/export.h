// What a shared build of the libraries exports. The libraries are compiled with hidden
// visibility, so only what carries one of these marks is part of their binary interface.
// QUILLON_SHARED is set for users of a shared build, QUILLON_BUILDING* while building one.
#pragma once

#if defined(_WIN32) && defined(QUILLON_SHARED)
#define QUILLON_EXPORT_ __declspec(dllexport)
#define QUILLON_IMPORT_ __declspec(dllimport)
#elif defined(_WIN32)
#define QUILLON_EXPORT_
#define QUILLON_IMPORT_
#else
#define QUILLON_EXPORT_ __attribute__((visibility("default")))
#define QUILLON_IMPORT_ __attribute__((visibility("default")))
#endif

// The core library.
#ifdef QUILLON_BUILDING
#define QUILLON_API QUILLON_EXPORT_
#else
#define QUILLON_API QUILLON_IMPORT_
#endif

// quillon_qt, the Qt glue.
#ifdef QUILLON_BUILDING_QT
#define QUILLON_QT_API QUILLON_EXPORT_
#else
#define QUILLON_QT_API QUILLON_IMPORT_
#endif

// quillon_editor, the connection options dialog.
#ifdef QUILLON_BUILDING_EDITOR
#define QUILLON_EDITOR_API QUILLON_EXPORT_
#else
#define QUILLON_EDITOR_API QUILLON_IMPORT_
#endif

// quillon_gateway, the Modbus TCP gateway.
#ifdef QUILLON_BUILDING_GATEWAY
#define QUILLON_GATEWAY_API QUILLON_EXPORT_
#else
#define QUILLON_GATEWAY_API QUILLON_IMPORT_
#endif

// A member of an exported class that is no part of the interface (it names internal types):
// kept out of the shared library's symbols.
#if defined(_WIN32)
#define QUILLON_HIDDEN
#else
#define QUILLON_HIDDEN __attribute__((visibility("hidden")))
#endif
