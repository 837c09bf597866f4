#pragma once
// Paths of the build tree that the tests use (engine libraries, montaro_seed, the bundle).
// CTest passes them in the environment rather than the compiler, so that the tests compile
// alike in every clone and the compiler cache serves one clone's objects to another.

#include <QString>
#include <QtGlobal>

namespace montaro::testing {

// The path in the environment variable `name`; the program stops naming the variable when it
// is missing (the test was started without CTest).
inline QString buildPath(const char* name) {
    const QString path = qEnvironmentVariable(name);
    if (path.isEmpty()) qFatal("%s is not set: run the test through ctest, which sets it", name);
    return path;
}

}  // namespace montaro::testing
