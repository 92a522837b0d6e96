program solve_example
    use fortbase_kinds, only: dp
    use matrixkit, only: mk_solve
    implicit none
    real(dp) :: a(2, 2), b(2)
    integer :: info
    a = reshape([4.0_dp, 1.0_dp, 2.0_dp, 3.0_dp], [2, 2])
    b = [8.0_dp, 7.0_dp]
    call mk_solve(a, b, info)
    print '(a, 2f8.3)', 'x =', b
end program solve_example
