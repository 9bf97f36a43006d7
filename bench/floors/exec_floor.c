/* The exec floor: a program that does nothing. Its time is what starting
   any process costs on this machine. */
int main(void)
{
    return 0;
}
