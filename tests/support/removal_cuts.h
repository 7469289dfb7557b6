#pragma once
// Removals of files and folders in this test program (removal_cuts.c, linked through
// qv_removal_cuts), with a hook run right after the `count`-th from now.

extern "C" void qvTestAfterRemovals(long count, void (*hook)(void*), void* context);
// The removals made since the last qvTestAfterRemovals.
extern "C" long qvTestRemovals();
