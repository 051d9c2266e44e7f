// Precompiled header of tshb_core where precompiled headers are used (cmake/Pch.cmake): the
// standard headers most of its sources include. The standard library only: Qt's headers define
// macros (slots, signals, emit) that a source without them may use as names.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
