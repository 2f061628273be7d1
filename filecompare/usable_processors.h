// How many processors the process may keep busy at once. A container is
// often held to a few by a CPU quota of its control group rather than by
// the processors it may run on: threads started for every processor it may
// run on then use up the quota together and are held back together.
#pragma once

// The processors of the affinity mask, or fewer where the CPU quota of the
// process's control group, or of one above it, allows less; a quota that is
// a fraction is rounded to the nearest whole processor, and never below one.
int usable_processors();
