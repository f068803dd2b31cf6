/* SPDX-License-Identifier: MIT */
/* Crashes at once: Wine ends such a program with 0, and wine-run must still count it failed. */
int main(void)
{
    volatile int *nowhere = 0;
    *nowhere = 1;
    return 0;
}
