// TWL92230 power-management companion ("twl92230") on I2C: regulators,
// interrupt controller, three GPIOs, power button and a BCD real-time clock.
// gpio-in lines 0-2 are the GPIO inputs, line 3 the power button; gpio-out
// lines 0-2 the GPIO outputs, line 3 the interrupt.
#pragma once

void twl92230_register(void);
