// The table overlays over the working area: the memory table of the current
// bank (pages 6-11), the receive-filter table (page 12) and the filter-file
// list of the USB stick (pages 14 and 15). Drawn by the monitor loop; the
// tables are read under the station-tables lock.
#pragma once

struct Works;

void DrawMemoryTable(Works* works);
void DrawFilterTable(Works* works);
void DrawFilterFileList(Works* works);

// Draws the table of the open overlay (memory table first, then filter
// table, then file list); 1 when one of them was open, else 0.
int DrawOverlayTables(Works* works);
