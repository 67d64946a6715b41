// What list and extract learn of the frames under the archives they read: a sector whose EDC
// fails reads as it is, so the pictures on it are named as damaged, with the sector and why.
#pragma once

#include "vmxart/report/listing.hpp"
#include "vmxart/set/disc_set.hpp"

namespace vmx::art {

// For a disc given as an image file of raw frames (not a CHD): one error line in listing.errors for
// each picture of its archives that lies on a sector whose EDC fails ("velmor1/nbgfile2.all:
// picture 2 at offset 43008: sector 1161 fails its EDC"), and the picture marked damaged where the
// listing holds its pictures. Nothing for any other disc. threads: at most this many read at once.
void add_frame_damage(const DiscPlan& plan, DiscListing& listing, unsigned threads);

}  // namespace vmx::art
