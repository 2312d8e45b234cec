// Registration of the smaller image formats and of the NBD client
// (start-up registry, block formats).
#pragma once

void vmdk_register(void);
void vpc_register(void);
void cloop_register(void);
void dmg_register(void);
void bochs_register(void);
void parallels_register(void);
void nbd_register(void);
