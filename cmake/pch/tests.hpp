// Precompiled for every test program: the shared header and the test framework.
#pragma once

#include "code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
