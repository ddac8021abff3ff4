#pragma once
// Every node family's header, gathered for the type tables: each declares its
// types' routines, the inputs they read, their parameter bits and state.

#include "engine/instrument.h"
#include "engine/routing.h"
#include "nodes/biquad.h"
#include "nodes/compressor.h"
#include "nodes/delays.h"
#include "nodes/distortion_panner.h"
#include "nodes/envelope.h"
#include "nodes/graphic_eq.h"
#include "nodes/noise.h"
#include "nodes/oscillators.h"
#include "nodes/reverb.h"
#include "nodes/state_variable_filter.h"
#include "nodes/three_band_eq.h"
