/* The cheapest process there is: it starts and exits. Built with the same compiler and
 * flags as the programs, it is what a start costs on this machine. */
int main(void)
{
    return 0;
}
