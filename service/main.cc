// tallyd: the only place that assembles the service's objects.
int main(int argc, char** argv) { return 0; }
