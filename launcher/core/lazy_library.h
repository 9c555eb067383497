// Libraries the launcher program loads on first use instead of linking:
// the handle, the look-up of a function and the forwarder that calls it.
//
// Each loader (window/sdl_loader.cpp, disc/chdr_loader.cpp,
// core/math_loader.cpp) keeps its own list of forwarders and decides what a
// call answers when its library or function is missing: a zero value, an
// error code, or the end of the program. A forwarder looks its function up
// once, on its first call; the library stays loaded for the rest of the
// process.
#pragma once

#include <dlfcn.h>

#include <string>

// A library opened with dlopen, or the reason why it could not be.
struct LazyLibrary {
  void* handle = nullptr;
  std::string loadError;
};

inline LazyLibrary OpenLazyLibrary(const std::string& path) {
  LazyLibrary library;
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle) {
    const char* reason = dlerror();
    library.loadError = reason ? reason : path + " could not be loaded";
  }
  return library;
}

// The library's function of that name, or null when the library or the
// function is not there.
template <typename Function> Function ResolveIn(const LazyLibrary& library, const char* name) {
  return library.handle ? reinterpret_cast<Function>(dlsym(library.handle, name)) : nullptr;
}

// Defines the C function Name, which calls the function of the same name in
// Library(), a function answering the LazyLibrary; when there is none, the
// call answers Missing instead, an expression of type Answer (the result
// type), or a call that does not return. Anything after Arguments (noexcept,
// say) ends the declaration, to match the library's own header.
#define BRND_FORWARD_LAZILY(Library, Missing, Result, Name, Parameters, Arguments, ...) \
  extern "C" Result Name Parameters __VA_ARGS__ {                                       \
    using Answer = Result;                                                              \
    static const auto real = ResolveIn<Answer(*) Parameters>(Library(), #Name);         \
    if (!real) return Missing;                                                          \
    return real Arguments;                                                              \
  }
