// Data-table and ROM-call channel tests.
