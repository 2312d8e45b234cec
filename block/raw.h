// "raw" image files and "host_device" host disks.
#pragma once

// Registers "raw", then "host_device" (start-up registry, block formats).
void raw_formats_register(void);
