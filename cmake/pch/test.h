// Precompiled header of the test programs and their support libraries in the sanitizer builds
// (cmake/Pch.cmake): tshb_core's, the other standard headers most tests include, and GoogleTest.
#pragma once

#include "core.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <sstream>
