// Included first in every translation unit when clang compiles against libstdc++ (see
// vyx_strict_target).
//
// libstdc++ 12 marks std::get_temporary_buffer deprecated (C++17) and yet calls it itself, from
// the _Temporary_buffer behind std::stable_sort, std::stable_partition and std::inplace_merge.
// g++ does not report a deprecated use inside a system header; clang does when the template is
// instantiated from our code, so every stable sort of ours would fail under -Werror. (Later
// libstdc++ releases silence it in the header themselves.)
//
// Clang keys its diagnostic state to source locations, also for templates instantiated later, so
// reading that one header here between a push and a pop silences exactly the uses written inside
// it: a deprecated call in our own code, std::get_temporary_buffer included, is still an error.
// This is narrower than a -Wno-deprecated-declarations, which would hide our own deprecations too.
#pragma once

#include <version>

#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE == 12
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
