// A simulator program that does nothing; the tests read the version its build stamps on it.
int main() {
    return 0;
}
