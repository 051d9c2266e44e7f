#pragma once

// Simulated RU units and HB7000 hubs for tests and benchmarks of the hub's unit links.
#include <rusim/frame_cutter.h>
#include <rusim/hex.h>
#include <rusim/hub_sim.h>
#include <rusim/peer.h>
#include <rusim/recorder.h>
#include <rusim/unit_sim.h>
