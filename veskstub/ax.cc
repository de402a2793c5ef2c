// Agent bytecode: parsing, interpreter and compiler driver.
